#pragma once

#include "gateway/browser/internal/EntryList.h"
#include "gateway/browser/internal/FormModel.h"
#include "gateway/browser/PageRequest.h"
#include "gateway/browser/Result.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <vector>

namespace koratel {

// Every lone CR and lone LF becomes CR LF.
QString normalizeNewlines(QStringView text);

// application/x-www-form-urlencoded: only A-Z a-z 0-9 * - . _ are left as they are, a space
// becomes "+"; texts are encoded in encoding first.
QByteArray encodeUrlencoded(const std::vector<FormEntry> &entries, const QByteArray &encoding);
// multipart/form-data with the given boundary.
QByteArray encodeMultipart(const std::vector<FormEntry> &entries, const QByteArray &encoding, const QByteArray &boundary);
// text/plain: one "name=value" line per entry.
QByteArray encodeTextPlain(const std::vector<FormEntry> &entries, const QByteArray &encoding);

// A boundary no text of a form is likely to contain.
QByteArray newMultipartBoundary();

// The request that submitting the form at formIndex makes, or why it makes none.
Result<PageRequest> planSubmission(const DocumentModel &document, int formIndex);

} // namespace koratel
