// What the programs of vuzuvivoz share: the node agent, and under "service" its command-line
// client. Each program's main passes its own run options and services.
#pragma once

#include "internal/app/app.h"

int VuzuvivozMain(int argc, char** argv, ow::app::RunOptions options,
                  ow::service::ServiceFactory factory = ow::app::ServiceFactoryVuzuvivoz);
