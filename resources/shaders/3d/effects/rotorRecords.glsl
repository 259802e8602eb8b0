// Rotor records (storage 17, 160 bytes): rotor frame to camera (z = the rotor axis), the motion transform (this
// frame's camera space to the previous frame's clip space), the four stage materials, the disc radius (metres) and
// the stage (its fraction blends two stages).
struct HelicopterRotorNodeDataBlock
{
    mat4 modelViewMatrix;
    mat4 prevMVPMatrix;
    ivec4 materials;
    float radius;
    float texIndex;
    float padding0;
    float padding1;
};
layout(std430, binding = 17) readonly buffer RotorNodes { HelicopterRotorNodeDataBlock rotorNodes[]; };
