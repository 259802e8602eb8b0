// The rotor disc: a square of half size `radius` in the rotor plane around the rotor origin, facing along the
// rotor axis.
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;

flat in int vRecord[];
flat out int gRecord;
out vec2 gTexCoord;
out vec3 gPosition;
out vec3 gNormal;
out vec4 gClip;
out vec4 gPrevClip;

void main()
{
    int r = vRecord[0];
    if (r < 0 || r >= rotorNodes.length())
        return;
    HelicopterRotorNodeDataBlock node = rotorNodes[r];
    if (!(node.radius > 0.0))
        return;
    vec3 normal = normalize(mat3(node.modelViewMatrix) * vec3(0.0, 0.0, 1.0));
    const vec2 corners[4] = vec2[4](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0), vec2(1.0, 1.0));
    for (int i = 0; i < 4; ++i) {
        vec4 p = node.modelViewMatrix * vec4(corners[i] * node.radius, 0.0, 1.0);
        gRecord = r;
        gTexCoord = corners[i] * 0.5 + 0.5;
        gPosition = p.xyz;
        gNormal = normal;
        gClip = camera.projectionMatrix * p;
        gPrevClip = node.prevMVPMatrix * p;
        gl_Position = gClip;
        EmitVertex();
    }
    EndPrimitive();
}
