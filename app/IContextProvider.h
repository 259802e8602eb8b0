#pragma once

class IViewer;

// The type under which a scene receives the view at its initialisation. It has no operations of its own: a scene
// that needs the view's GL context reaches it with viewerOf() (every view that is a context provider is an IViewer).
class IContextProvider
{
public:
    virtual ~IContextProvider() = default;
};

// The viewer behind a context provider, or null when the provider is not a viewer.
IViewer* viewerOf(IContextProvider* provider);
