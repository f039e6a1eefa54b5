// The mount program: serves a QUIB image (Korvel.img of the current folder by default) at a
// mount point.
#include "mount/quib_fuse.h"

int main(int argc, char* argv[]) { return quib_main(argc, argv); }
