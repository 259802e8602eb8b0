#pragma once

class IContextProvider;

// An object that creates its GL resources in a view's context and releases them there.
class IGLResource
{
public:
    // Called with the provider's context current.
    virtual void initializeResources(IContextProvider* provider) = 0;
    virtual void releaseResources() = 0;
    virtual ~IGLResource() = default;
};
