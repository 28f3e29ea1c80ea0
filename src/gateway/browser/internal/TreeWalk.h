#pragma once

// Reads the parser's tree into the form model. Internal to the engine.

#include "gateway/browser/internal/FormModel.h"

#include <gumbo.h>

namespace koratel {

// Fills doc's title, base, refresh, forms and controls from the tree under root.
void buildFormModel(const GumboNode *root, DocumentModel &doc);

} // namespace koratel
