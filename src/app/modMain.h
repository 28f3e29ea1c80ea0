#pragma once

namespace koratel::modMain {

// Creates and shows the main window; the caller then runs the event loop.
void Main();

} // namespace koratel::modMain
