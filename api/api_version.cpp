/*
 * Joins the marker prefix and version at compile time into one literal.
 */
#include "api/api_version.h"

#include "lib/version.h"

__attribute__((used)) const char* api_version = "API_VERSION_" ZELKA_VERSION_STRING;
