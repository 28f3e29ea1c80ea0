#pragma once

// Reads the tree into the form model: the walk, then the form owners and the settling of
// selects and radio groups once the whole tree is known. Internal to the engine.

#include "gateway/browser/internal/FormModel.h"

#include <gumbo.h>

#include <QHash>
#include <QString>

#include <utility>
#include <vector>

namespace koratel::treewalk {

enum class Direction {
    Unset,
    Ltr,
    Rtl,
    Auto
};

class Builder
{
public:
    Builder(DocumentModel &doc, const std::vector<qsizetype> &formEnds)
        : m_doc(doc)
        , m_formEnds(formEnds)
    {
    }

    void run(const GumboNode *root)
    {
        walk(root);
        assignOwners();
        settleRadioGroups();
    }

private:
    struct Frame
    {
        const GumboNode *node;
        unsigned next = 0;         // next child to visit
        int ancestorForm = -1;     // nearest form ancestor, as a form index
        int disabledFieldsets = 0; // disabled fieldset ancestors whose first legend we are not in
        bool inDatalist = false;
        int select = -1; // the select these options belong to
        bool optgroupDisabled = false;
        bool inOutput = false; // text here is part of an output's value
        bool inScript = false;
        int output = -1;                           // the control, when node is an output
        Direction direction = Direction::Unset;    // of the nearest element with a valid dir
        const GumboNode *directionFrom = nullptr;  // that element
        const GumboNode *disabledLegend = nullptr; // first legend child, when node is a disabled fieldset
    };

    struct Pending
    {
        int ancestorForm;
        qsizetype offset; // of the start tag, in the parsed bytes
        bool hasFormAttribute;
        QString formAttribute;
    };

    void walk(const GumboNode *root);
    bool enter(const GumboNode *node, Frame &frame);
    bool autoDirectionIsRtl(const GumboNode *element);
    static bool hasOwnDirection(const GumboElement &element);
    static const GumboNode *firstLegendChild(const GumboNode *fieldset);
    int addControl(const GumboNode *node, const Frame &frame, ControlKind kind);
    int formPointerAt(qsizetype offset) const;
    void assignOwners();
    static void settleSelect(HtmlControl &select);
    void settleRadioGroups();

    DocumentModel &m_doc;
    QHash<QString, int> m_firstWithId; // id -> form index, or -1 when that element is no form
    std::vector<Pending> m_pending;    // parallel to controls
    const std::vector<qsizetype> &m_formEnds;
    QHash<const GumboNode *, bool> m_autoDirections;     // element with dir="auto" -> right to left
    std::vector<std::pair<qsizetype, int>> m_formStarts; // offset of each form's start tag, form index
    std::vector<int> m_selects;
    bool m_haveTitle = false;
    bool m_haveBase = false;
};

} // namespace koratel::treewalk
