#include "app.h"

App::App(std::string root) : installRoot(std::move(root)) {}

// Placeholder until the window shell lands.
connector::Status RunWindow(App&) { return connector::Fail("window shell is not built yet"); }
