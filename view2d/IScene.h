#pragma once

#include "view2d/IGLResource.h"

// A drawable scene: draws into the view's current framebuffer, follows the view's camera and keeps caches.
class IScene : public IGLResource
{
public:
    // Draws the scene; the argument is reserved (views pass -1).
    virtual void draw(int pass) = 0;
    // Follows a camera change: works out and asks for what the new view needs.
    virtual void update() = 0;
    virtual void clearCache() = 0;
    virtual bool isInitialized() const = 0;
};
