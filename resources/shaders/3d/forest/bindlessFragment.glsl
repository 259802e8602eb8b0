// Puts the fragment-only functions of the bindless header in reach (placed right before ":/gl/bindless.glsl").
#define BINDLESS_FRAGMENT
