#pragma once

// Operations common to the 2D and the 3D cameras: the viewport size.
class ICamera
{
public:
    virtual ~ICamera() = default;

    // Viewport width / height (0 when the height is 0).
    virtual double aspectRatio() const = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual void resize(int width, int height) = 0;
};
