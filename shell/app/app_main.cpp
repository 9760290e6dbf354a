#include "shell/app/app_main.h"

namespace tsm {

int app_main(int argc, char** argv, std::optional<QString> target)
{
    return 0;
}

} // namespace tsm
