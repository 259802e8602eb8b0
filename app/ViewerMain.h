#pragma once

class QString;

// The program's start-up: directories, configuration, main window, event loop. Returns the exit code.
__attribute__((visibility("default"))) int viewerMain(int argc, char** argv);

// Directory of the running executable (its real path, links resolved).
QString executableDirectory();
