// The program's start-up and commands with no window system at all: the anchor that
// bench/cold_start.mjs measures the program's headless start against.

#include "app/startup/startup.hpp"

int main(int argc, char** argv) { return mirrowlane::app::run(argc, argv, nullptr); }
