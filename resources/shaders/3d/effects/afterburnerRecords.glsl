// Afterburner records (storage 17, 96 bytes): nozzle frame to camera, the flame vector in the nozzle frame (xyz)
// and the nozzle radius (w, metres), the afterburner level, the flame and nozzle-glow materials.
struct FireNodeDataBlock
{
    mat4 modelViewMatrix;
    vec4 dir;
    float rht;
    int materialIndex0;
    int materialIndex1;
    int padding;
};
layout(std430, binding = 17) readonly buffer FireNodes { FireNodeDataBlock fireNodes[]; };
