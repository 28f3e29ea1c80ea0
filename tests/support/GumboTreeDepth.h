#pragma once

#include <QByteArrayView>

#include <gumbo.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace koratel::test {

// The deepest element of gumbo's own tree for html, the document's html element counting 1: what
// the nesting scan's estimate is checked against.
inline int gumboTreeDepth(QByteArrayView html)
{
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    GumboOutput *output = gumbo_parse_with_options(&options, html.data(), std::size_t(html.size()));
    int deepest = 0;
    std::vector<std::pair<const GumboNode *, int>> stack{{output->root, 1}};
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, depth);
        const GumboVector &children = node->v.element.children;
        for (unsigned i = 0; i < children.length; ++i) {
            const auto *child = static_cast<const GumboNode *>(children.data[i]);
            if (child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE)
                stack.emplace_back(child, depth + 1);
        }
    }
    gumbo_destroy_output(&options, output);
    return deepest;
}

} // namespace koratel::test
