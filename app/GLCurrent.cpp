/*
 * Keeps one pair of unowned pointers per thread. Both are null until that thread publishes them,
 * and each setter changes one alone, so a context switch needs both calls.
 */
#include "app/GLCurrent.h"

namespace
{
thread_local QOpenGLFunctions_4_5_Compatibility* tCurrentFunctions = nullptr;
thread_local SGLExtensionTable* tCurrentExtensions = nullptr;
} // namespace

QOpenGLFunctions_4_5_Compatibility* currentGLFunctions()
{
    return tCurrentFunctions;
}

void setCurrentGLFunctions(QOpenGLFunctions_4_5_Compatibility* functions)
{
    tCurrentFunctions = functions;
}

SGLExtensionTable* currentGLExtensions()
{
    return tCurrentExtensions;
}

void setCurrentGLExtensions(SGLExtensionTable* extensions)
{
    tCurrentExtensions = extensions;
}
