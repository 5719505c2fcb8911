#include "app.h"

namespace quarn::app {

int run_main(int, char**) { return 0; }

}  // namespace quarn::app
