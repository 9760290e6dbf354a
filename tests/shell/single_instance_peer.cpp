// A second launch in its own process: hands its target to the instance listening in the folder
// given and exits 0, or prints "first" and exits 3 when it became the first instance itself.
#include "shell/single_instance.h"

#include <QCoreApplication>
#include <iostream>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 2)
        return 2;
    tsm::SingleInstance instance(tsm::instance_names_in(arguments.at(1)));
    const std::optional<QString> target =
        arguments.size() > 2 ? std::optional<QString>(arguments.at(2)) : std::nullopt;
    if (instance.start(target))
        return 0;
    std::cout << "first" << std::endl;
    return 3;
}
