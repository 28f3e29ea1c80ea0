#pragma once

namespace koratel::modMain {

// Start-up: creates and loads the window (centred, still hidden), asks the shell to re-register the
// browser library with the window as the owner, and shows the window. The caller then runs the event
// loop; the program ends when the window is closed or Close is pressed.
void Main();

} // namespace koratel::modMain
