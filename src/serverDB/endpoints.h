// The endpoint page of each request kind of the management web service,
// relative to the base address.
#pragma once

extern char aspFile[10][30];
