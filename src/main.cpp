// Process entry of velnor-compute: every role of a node starts here.
#include "app/entry.hpp"

int main(int argc, char** argv) { entry::run(argc, argv, entry::installed_modes()); }
