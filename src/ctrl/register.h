#pragma once

namespace ferrow::ctrl {

// Fills every registry of the program (sources, offset loaders, outputs,
// receiver formats, middleware makers, alert outputs, event-bus listeners).
// Called once from main before the command line runs, and from test set-up.
void RegisterAll();

}  // namespace ferrow::ctrl
