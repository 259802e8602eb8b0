// The procedural object records (storage 10, 176 bytes each): model to camera, the motion transform (this frame's
// camera space to the previous frame's clip space), tile uv and index, shape type, material, radius, sag, twist and
// the shape's axis (its length is the shape's size, metres).
struct ProceduralNodeDataBlock
{
    mat4 modelMatrix;
    mat4 prevMVPMatrix;
    vec2 uv;
    int tileIndex;
    int type;
    int materialIndex;
    float radius;
    float Atrv;
    float Atrvt;
    vec4 dir;
};
layout(std430, binding = 10) readonly buffer ProceduralNodes { ProceduralNodeDataBlock proceduralNodes[]; };

#define SHAPE_PLANE 2
#define SHAPE_SPHERE 3
#define SHAPE_PYRAMID 4
#define SHAPE_CONE 5
#define SHAPE_CYLINDER 6
#define SHAPE_HOSE 7
