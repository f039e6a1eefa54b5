// The mount program: serves "Korvel.img" of the current directory at a mount point.
#include "mount/quib_fuse.h"

int main(int argc, char* argv[]) { return quib_main(argc, argv); }
