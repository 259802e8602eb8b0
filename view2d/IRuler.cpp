/*
 * Gives the ruler interface's virtual destructor its single out-of-line definition.
 */
#include "view2d/IRuler.h"

IRuler::~IRuler() = default;
