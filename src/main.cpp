/*
 * Hands the process to quelm::run(), which does not return here.
 */
#include "app.hpp"

int main() { quelm::run(); }
