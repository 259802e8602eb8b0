// A border segment of an areal road as a one-sided strip from the border line outwards (the side of the point one
// metre off it) over w/2 plus two target texels; the across coordinate runs from 0 on the line.
layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;
in RoadLineVertex
{
    vec4 line;
    flat int record;
    flat int vertex;
}
gIn[];
out RoadFragment
{
    vec2 metres;
    vec2 alongAcross;
    flat vec2 direction;
    flat int record;
}
gOut;

struct LineCorner
{
    vec2 position;
    vec2 metres;
    vec2 alongAcross;
    float segmentU;
};
bool lineQuad(vec4 a, vec4 b, float phase0, float halfWidthMetres, vec2 c0, vec2 c1, vec2 c2, vec2 c3,
              bool oneSided, out LineCorner corners[4], out vec2 directionMetres);
vec4 applyViewport(vec2 p);

void main()
{
    int record = gIn[0].record;
    if (record < 0 || record >= settings.length())
        return;
    SettingsBlock s = settings[record];
    LineCorner corners[4];
    vec2 direction;
    if (!lineQuad(gIn[0].line, gIn[1].line, 0.0, s.width * 0.5, s.uvCoords0, s.uvCoords1, s.uvCoords2, s.uvCoords3,
                  true, corners, direction))
        return;
    for (int k = 0; k < 4; ++k) {
        gOut.metres = corners[k].metres;
        gOut.alongAcross = corners[k].alongAcross;
        gOut.direction = direction;
        gOut.record = record;
        gl_Position = applyViewport(corners[k].position);
        EmitVertex();
    }
    EndPrimitive();
}
