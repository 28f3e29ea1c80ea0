#pragma once

// From a response's bytes to the model of its page. Internal to the engine.

#include "gateway/browser/internal/FormModel.h"

#include <QByteArrayView>

#include <memory>

namespace koratel {

// Decodes body (per the Content-Type, a byte order mark or a meta declaration) and parses it as
// HTML. refreshHeader is the value of the response's Refresh header, if it had one. A page that is
// not read (it nests too deeply) leaves the model empty, with the reason in unreadable; a body
// served as another type than HTML leaves it empty too (no title, no form), as a browser shows it.
std::unique_ptr<DocumentModel> parsePage(const Url &url,
                                         QByteArrayView body,
                                         QByteArrayView contentType,
                                         QByteArrayView refreshHeader = {});

// Hands back to the system what malloc kept of a large page's parse or model once it is freed.
void releaseModelMemory(qsizetype pageBytes);

} // namespace koratel
