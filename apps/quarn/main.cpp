#include "quarn/entry.h"

int main(int argc, char** argv) { return quarn::app::run_main(argc, argv); }
