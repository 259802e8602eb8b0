/*
 * Cross-casts at run time between two unrelated interfaces; null stays null.
 */
#include "app/IContextProvider.h"

#include "app/IViewer.h"

IViewer* viewerOf(IContextProvider* provider)
{
    return dynamic_cast<IViewer*>(provider);
}
