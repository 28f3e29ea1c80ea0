#pragma once

// A quick estimate of a page's nesting before it is parsed. Internal to the engine.

#include <QByteArray>

namespace koratel {

// The parser's cost grows with the depth of the open elements for every tag it reads, so a page
// nested thousands deep (broken or hostile) would take seconds or minutes. Browsers cap the depth
// of the tree; such a page is not parsed.
constexpr int kMaximumNesting = 1000;

// Whether html (UTF-8) opens more than kMaximumNesting elements inside each other.
bool nestsTooDeeply(const QByteArray &html);

} // namespace koratel
