#pragma once

// Reads the parser's tree into the form model. Internal to the engine.

#include "gateway/browser/internal/FormModel.h"

#include <gumbo.h>

#include <vector>

namespace koratel {

// Fills doc's title, base, refresh, forms and controls from the tree under root. formEnds are the
// offsets of the form end tags that the parser acted on (NestingEstimate::formEnds), by which the
// controls that a closed form still takes are found.
void buildFormModel(const GumboNode *root, DocumentModel &doc, const std::vector<qsizetype> &formEnds);

} // namespace koratel
