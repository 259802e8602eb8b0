// The building map laid over the tile's 384 x 384 foreground: the normal from the heights' central differences,
// the colour from wall to roof by how level the surface is. Where no building stands the fragment is dropped.
// The normal goes out as (x, y, 0, z), the layout every foreground pass writes and the normal resolve reads.
in vec2 texCoord;
layout(binding = 21) uniform sampler2D heightMap;
layout(binding = 22) uniform sampler2DArray colourMap;
uniform vec2 metersInPixel;
layout(location = 0) out vec4 colourOut;
layout(location = 1) out vec4 normalOut;

void main()
{
    vec4 wall = texture(colourMap, vec3(texCoord, 0.0));
    if (wall.a <= 0.0)
        discard;
    vec4 roof = texture(colourMap, vec3(texCoord, 1.0));
    vec2 texel = 1.0 / vec2(textureSize(heightMap, 0));
    float hx = (texture(heightMap, texCoord + vec2(texel.x, 0.0)).r - texture(heightMap, texCoord - vec2(texel.x, 0.0)).r)
               / (2.0 * metersInPixel.x);
    float hy = (texture(heightMap, texCoord + vec2(0.0, texel.y)).r - texture(heightMap, texCoord - vec2(0.0, texel.y)).r)
               / (2.0 * metersInPixel.y);
    vec3 n = normalize(cross(vec3(1.0, 0.0, hx), vec3(0.0, 1.0, hy)));
    colourOut = mix(wall, roof, n.z);
    normalOut = vec4(n.xy, 0.0, n.z);
}
