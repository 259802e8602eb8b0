// Ground symbol: a square of half-side radius (metres) around the object's point p0, in the x-y plane of the
// frame's local frame, projected with the unjittered projection.
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;

layout(location = 9) uniform dvec3 p0;            // geocentric, Earth radii
layout(location = 10) uniform dmat4 worldToCamera;
layout(location = 11) uniform dmat4 localToWorld;
layout(location = 12) uniform dmat4 worldToLocal;
uniform float radius;

out vec2 discOffset; // -1 .. 1 across the square, +y to the local north

void main()
{
    dvec3 centre = (worldToLocal * dvec4(p0, 1.0)).xyz;
    double r = double(radius) / 6371000.0;
    for (int i = 0; i < 4; ++i) {
        vec2 o = vec2(float(i & 1) * 2.0 - 1.0, float(i >> 1) * 2.0 - 1.0);
        dvec4 world = localToWorld * dvec4(centre + dvec3(dvec2(o) * r, 0.0), 1.0);
        vec4 c = vec4(worldToCamera * world);
        gl_Position = camera.projectionMatrixUnjittered * c;
        discOffset = o;
        EmitVertex();
    }
    EndPrimitive();
}
