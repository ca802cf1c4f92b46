// The viewer's own globals. Static initialisation builds only the application object.
#include "shell/Globals.h"

#include "platform/AppFramework.h"

static CWinApp application;

HHOOK messageHook = nullptr;
bool outputImageCountLoaded = false;
