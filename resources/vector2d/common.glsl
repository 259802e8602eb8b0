// Shared by every stage of the vector tile programs. Positions are in tile units (-1..1 west to east and south
// to north over the tile).
uniform float ratio;    // scale of the positions
uniform vec4 viewport;  // xy: translation of the tile centre, zw: scale to clip space
uniform vec4 scissor;   // x0, y0, x1, y1 in tile units
uniform vec2 rotation;  // cos, sin of the map rotation
uniform float opacity;

vec4 tileToClip(vec2 p)
{
    mat2 turn = mat2(rotation.x, -rotation.y, rotation.y, rotation.x);
    return vec4(viewport.zw * (turn * (p + viewport.xy)), 0.0, 1.0);
}

// Offset normal of a line vertex from its two bytes: (n.x, sqrt(1 - n.x^2)) / n.y.
vec2 decodeNormal(vec2 n)
{
    if (abs(n.y) < 0.5 / 127.0)
        return vec2(0.0);
    return vec2(n.x, sqrt(max(0.0, 1.0 - n.x * n.x))) / n.y;
}

// Antialiased coverage of a line whose half width is hSize pixels, at d pixels inside its edge.
float lineCoverage(float d, float hSize)
{
    return smoothstep(-0.5, 0.5, d) * min(1.0, 2.0 * hSize);
}
