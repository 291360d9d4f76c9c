#include "app/lib/startup.hpp"

int main(int argc, char** argv) { return mirrowlane::app::run(argc, argv); }
