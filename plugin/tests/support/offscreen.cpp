/*
 * Renders recorded ImGui draw data to pixels through GLX on an X display, with no window. The
 * constructor opens the display, picks a framebuffer config and creates one context; any step that
 * fails ends it early, and render then returns nothing. Each render makes a pbuffer of the
 * requested size, uploads the recorded textures, draws through ImGui's OpenGL 3 backend, reads the
 * pixels back and releases what it made. The display and context are shared by successive renders,
 * but the context is current only during a render.
 */
#include "plugin/tests/support/offscreen.h"

#include "plugin/tests/support/gl_libraries.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <imgui/backends/imgui_impl_opengl3.h>
#include <imgui/imgui.h>

#include <cstring>

namespace kwo_test {

// The null defaults let the destructor release just what the constructor got as far as acquiring.
struct Offscreen::Gl {
    Display* display = nullptr;
    GLXFBConfig config = nullptr;
    GLXContext context = nullptr;
};

Offscreen::Offscreen() : gl_(std::make_unique<Gl>()) {
    if (!server_.display()) return;
    gl_->display = XOpenDisplay(server_.display()->c_str());
    if (!gl_->display) return;
    // clang-format off
    const int attributes[] = {GLX_DRAWABLE_TYPE, GLX_PBUFFER_BIT | GLX_WINDOW_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT,
                              GLX_X_VISUAL_TYPE, GLX_TRUE_COLOR,
                              GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, None};
    // clang-format on
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(gl_->display, DefaultScreen(gl_->display), attributes, &count);
    // One whose visual has the screen's depth: the rasteriser puts its
    // image into the pbuffer at that depth.
    for (int i = 0; i < count && !gl_->config; ++i)
        if (XVisualInfo* info = glXGetVisualFromFBConfig(gl_->display, configs[i])) {
            if (info->depth == DefaultDepth(gl_->display, DefaultScreen(gl_->display)))
                gl_->config = configs[i];
            XFree(info);
        }
    // Frees only the array; the chosen config handle belongs to the display and stays valid.
    if (configs) XFree(configs);
    if (!gl_->config) return;
    // A compatibility context: binding an unused texture name makes that
    // texture, so that the recorded ids can be the GL names.
    gl_->context = glXCreateNewContext(gl_->display, gl_->config, GLX_RGBA_TYPE, nullptr, True);
    ready_ = gl_->context != nullptr;
    keep_gl_libraries_loaded();
}

// Order matters: the context is unbound before it is destroyed, and the display it belongs to
// closes last.
Offscreen::~Offscreen() {
    if (gl_->context) {
        glXMakeCurrent(gl_->display, None, nullptr);
        glXDestroyContext(gl_->display, gl_->context);
    }
    if (gl_->display) XCloseDisplay(gl_->display);
}

std::optional<Rgba> Offscreen::render(kwo_plugin::ui::Context& ctx, uint32_t width, uint32_t height,
                                      uint32_t background) {
    if (!ready_ || !ctx.recording()) return std::nullopt;
    const int size[] = {GLX_PBUFFER_WIDTH, int(width), GLX_PBUFFER_HEIGHT, int(height), None};
    const GLXPbuffer pbuffer = glXCreatePbuffer(gl_->display, gl_->config, size);
    if (!glXMakeCurrent(gl_->display, pbuffer, gl_->context)) {
        glXDestroyPbuffer(gl_->display, pbuffer);
        return std::nullopt;
    }
    // The recorded textures under their own ids (they count up from 1).
    std::vector<GLuint> made;
    // Stops at the first id without an entry, so ids 1, 2, 3 upload three textures and id 4 ends
    // the loop. This must run before the backend creates its font texture: names bound here count
    // as used, so the backend is given a different one.
    for (uint64_t id = 1;; ++id) {
        const auto* entry = ctx.recording()->find(kwo_plugin::ui::TextureHandle{id});
        if (!entry) break;
        const GLuint name = GLuint(id);
        glBindTexture(GL_TEXTURE_2D, name);
        const GLint filter = entry->options.nearest ? GL_NEAREST : GL_LINEAR;
        // Only level 0 is uploaded, and GL's default minifying filter expects mipmaps; without
        // this the texture would be incomplete.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        const GLint wrap = entry->options.clamp ? GL_CLAMP_TO_EDGE : GL_REPEAT;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(entry->image.width), GLsizei(entry->image.height), 0,
                     GL_RGBA, GL_UNSIGNED_BYTE, entry->image.rgba.data());
        made.push_back(name);
    }
    Rgba out{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
    bool drawn = false;
    ctx.with_lock([&] {
        // The backend makes a font texture of its own and points the atlas
        // at it: the atlas keeps the context's id.
        ImGuiIO& io = ImGui::GetIO();
        const ImTextureID atlas = io.Fonts->TexID;
        if (!ImGui_ImplOpenGL3_Init("#version 130")) return;
        ImGui_ImplOpenGL3_CreateDeviceObjects();
        glViewport(0, 0, GLsizei(width), GLsizei(height));
        // The background is 0xRRGGBB, made opaque: 0xFF8000 clears to red 1, green 128/255, blue
        // 0.
        glClearColor(float((background >> 16) & 0xFF) / 255, float((background >> 8) & 0xFF) / 255,
                     float(background & 0xFF) / 255, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        if (ImDrawData* data = ImGui::GetDrawData()) {
            ImGui_ImplOpenGL3_RenderDrawData(data);
            drawn = true;
        }
        glFinish();
        ImGui_ImplOpenGL3_Shutdown();
        // Restored after Shutdown, or the atlas would not keep its recorded id for later frames.
        io.Fonts->SetTexID(atlas);
    });
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    std::vector<uint8_t> rows(out.pixels.size());
    // Reads while the pbuffer is still current. In an image 4 rows high, output row 0 then comes
    // from GL row 3.
    glReadPixels(0, 0, GLsizei(width), GLsizei(height), GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
    // GL's rows run from the bottom.
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(&out.pixels[size_t(y) * width * 4], &rows[size_t(height - 1 - y) * width * 4],
                    size_t(width) * 4);
    glDeleteTextures(GLsizei(made.size()), made.data());
    glXMakeCurrent(gl_->display, None, nullptr);
    glXDestroyPbuffer(gl_->display, pbuffer);
    // Tested only after the cleanup, so a failed backend start or absent draw data also releases
    // the textures and pbuffer.
    if (!drawn) return std::nullopt;
    return out;
}

}  // namespace kwo_test
