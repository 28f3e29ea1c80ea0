#include "gateway/browser/internal/TreeWalkBuilder.h"

#include <QHash>
#include <QPair>

#include <algorithm>
#include <iterator>

namespace koratel::treewalk {

// The parser's form element pointer when it made the element at offset: the form it made last
// before, unless a form end tag came between. The parser makes a form only while the pointer
// is unset, and outside a template (whose forms the walk does not see) it always sets it.
int Builder::formPointerAt(qsizetype offset) const
{
    const auto after = std::lower_bound(m_formStarts.begin(), m_formStarts.end(), offset,
                                        [](const std::pair<qsizetype, int> &form, qsizetype at) { return form.first < at; });
    if (after == m_formStarts.begin())
        return -1;
    const auto &[formOffset, form] = *std::prev(after);
    const auto end = std::upper_bound(m_formEnds.begin(), m_formEnds.end(), formOffset);
    return end != m_formEnds.end() && *end < offset ? -1 : form;
}

// Form owners, once every id is known: form="id" names the first element with that id, which
// must be a form; otherwise the form the parser's pointer held when it made the control (even
// one that an enclosing element's end tag has closed), else the nearest form ancestor.
void Builder::assignOwners()
{
    std::sort(m_formStarts.begin(), m_formStarts.end());
    for (std::size_t i = 0; i < m_doc.controls.size(); ++i) {
        const Pending &pending = m_pending[i];
        int owner = -1;
        if (pending.hasFormAttribute)
            owner = m_firstWithId.value(pending.formAttribute, -1);
        else if (const int pointer = formPointerAt(pending.offset); pointer >= 0)
            owner = pointer;
        else
            owner = pending.ancestorForm;
        m_doc.controls[i].form = owner;
        if (owner >= 0)
            m_doc.forms[std::size_t(owner)].controls.push_back(int(i));
    }
    for (int index : m_selects)
        settleSelect(m_doc.controls[std::size_t(index)]);
}

// A select that shows one option has exactly one selected, the last marked or else the first
// enabled one; a list box keeps only the last mark unless it takes several, and may keep none.
void Builder::settleSelect(HtmlControl &select)
{
    if (select.multiple)
        return;
    int last = -1;
    for (std::size_t i = 0; i < select.options.size(); ++i) {
        if (select.options[i].selected)
            last = int(i);
        select.options[i].selected = false;
    }
    if (last < 0 && !select.listBox) {
        for (std::size_t i = 0; i < select.options.size(); ++i) {
            if (!select.options[i].disabled) {
                last = int(i);
                break;
            }
        }
    }
    if (last >= 0)
        select.options[std::size_t(last)].selected = true;
}

// Only one radio button of a group is checked: the last one the page marked.
void Builder::settleRadioGroups()
{
    QHash<QPair<int, QString>, int> checkedInGroup;
    for (std::size_t i = 0; i < m_doc.controls.size(); ++i) {
        HtmlControl &control = m_doc.controls[i];
        if (control.kind != ControlKind::Input || control.type != u"radio" || !control.checked || control.name.isEmpty())
            continue;
        const auto key = qMakePair(control.form, control.name);
        const auto previous = checkedInGroup.constFind(key);
        if (previous != checkedInGroup.constEnd())
            m_doc.controls[std::size_t(*previous)].checked = false;
        checkedInGroup.insert(key, int(i));
    }
}

} // namespace koratel::treewalk
