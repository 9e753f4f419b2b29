// The hooks of the management web service bound to the real controller: the
// door and its lines, the pushes, the reports and the requests. The only part
// of serverDB/ that reaches up into them; the program binds it once at start.
#pragma once
#include "serverDB/seam.h"

// The hooks bound to the real functions.
ServerEffects defaultServerEffects();

// Puts defaultServerEffects() in force; before any other work of the program.
void bindServerEffects();
