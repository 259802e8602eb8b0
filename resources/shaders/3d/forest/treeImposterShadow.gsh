// Imposter shadows: one invocation per sun cascade (layer = cascade). A tree outside a cascade, or a cascade not in
// use, emits nothing; otherwise one quad over the best light view's bounding box, in that view's plane through the
// crown centre, projected by the cascade's light projection.
layout(points, invocations = 4) in;
layout(triangle_strip, max_vertices = 4) out;

in TreeShadow
{
    flat mat4 modelView;
    flat vec4 shape;
    flat vec4 box;
    flat ivec2 material;
    flat float fade;
    flat int keep;
}
gIn[];

out ShadowQuad
{
    vec2 uv;
    flat vec4 shape;
    flat ivec2 material;
    flat float fade;
}
gOut;

void main()
{
    int cascade = gl_InvocationID;
    if (gIn[0].keep == 0 || !(splitRange[cascade].y < 3.0e38 && splitRange[cascade].x < splitRange[cascade].y))
        return;
    mat4 mv = gIn[0].modelView;
    float R = gIn[0].shape.x, V = gIn[0].shape.y, H = gIn[0].shape.z;
    mat4 toCascade = lightProjection[cascade] * mv;
    // The oriented box of the crown against the cascade's clip volume.
    vec3 lo = vec3(1e30), hi = vec3(-1e30);
    for (int c = 0; c < 8; ++c) {
        vec3 corner = vec3((c & 1) == 0 ? -H : H, (c & 2) == 0 ? -H : H, (c & 4) == 0 ? 0.0 : 2.0 * V);
        vec4 q = toCascade * vec4(corner, 1.0);
        lo = min(lo, q.xyz / q.w);
        hi = max(hi, q.xyz / q.w);
    }
    if (any(lessThan(hi.xy, vec2(-1.0))) || any(greaterThan(lo.xy, vec2(1.0))))
        return;
    mat3 rot = transpose(mat3(imposterViews[gIn[0].material.y]));
    vec4 box = gIn[0].box;
    vec3 centre = vec3(0.0, 0.0, V);
    vec4 corners[4];
    vec2 uvs[4] = vec2[4](box.xz, box.yz, box.xw, box.yw);
    vec2 pmin = vec2(1e30), pmax = vec2(-1e30);
    for (int c = 0; c < 4; ++c) {
        vec2 st = uvs[c] * 2.0 - 1.0;
        corners[c] = toCascade * vec4(centre + rot * vec3(st * R, 0.0), 1.0);
        pmin = min(pmin, corners[c].xy / corners[c].w);
        pmax = max(pmax, corners[c].xy / corners[c].w);
    }
    vec2 pixels = (pmax - pmin) * 0.5 * vec2(camera.SHADOW_MAP_RESOLUTION);
    float fade = gIn[0].fade * linear_step(2.0, 4.0, max(pixels.x, pixels.y));
    if (fade <= 0.0)
        return;
    // Window depth change per metre along the view's direction (orthographic cascades: no division).
    float depthPerMetre = (toCascade * vec4(rot[2], 0.0)).z;
    for (int c = 0; c < 4; ++c) {
        gl_Layer = cascade;
        gl_Position = corners[c];
        gOut.uv = uvs[c];
        gOut.shape = vec4(R, V, depthPerMetre, gIn[0].shape.w);
        gOut.material = gIn[0].material;
        gOut.fade = fade;
        EmitVertex();
    }
    EndPrimitive();
}
