// The registered phones and the site id; the registry reply fills them.
#include "function/phoneRegistry.h"

NotiRegistry g_result;
