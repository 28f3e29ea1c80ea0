#pragma once

// A quick pass over a page before the HTML parser reads it, to refuse pages whose tree building
// would take the parser unbounded time or memory. Internal to the engine.

#include <QByteArrayView>
#include <QString>

#include <vector>

namespace koratel {

// Browsers stop nesting elements at about this depth too.
inline constexpr int kMaximumNesting = 512;
// In steps of roughly a nanosecond of the parser's time spent beyond reading the bytes once.
inline constexpr qint64 kMaximumParseWork = 400'000'000;

struct NestingEstimate
{
    int depth = 0;   // the deepest the parser's tree would go
    qint64 work = 0; // the parser's steps that grow with that depth
    QString refusal; // why the page is not to be parsed; empty when it may be
    // Where each form end tag that the tree builder acts on begins, in bytes, in source order: the
    // tree keeps no trace of the form element pointer that these clear.
    std::vector<qsizetype> formEnds;
};

// Follows the tree builder's open elements and active formatting elements closely enough to bound
// both from above: where it cannot tell what the parser does, it assumes the costlier outcome.
// html is what the parser will read (UTF-8). Stops as soon as a limit is passed.
NestingEstimate estimateNesting(QByteArrayView html);

} // namespace koratel
