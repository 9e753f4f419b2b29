// Push-recipient registry loaded at start-up.
#pragma once
#include "function/phoneRegistry.h"

void getNoti();
int parseXMLResponseNotification(const char* reply);
