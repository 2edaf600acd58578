/* Test windows for the window_corners tests, on its own X connection: reads one command per
 * line on standard input and answers each with one line on standard output ("error: ..." when
 * it fails). Windows live as long as this process.
 *
 *   window X Y W H RGB          mapped override-redirect top-level window -> ID
 *   child PARENT X Y W H RGB    mapped child window -> ID
 *   client X Y W H RGB          a frame with a client inside carrying WM_STATE, as a
 *                               reparenting window manager leaves it -> FRAME CLIENT
 *   unmapped X Y W H            top-level window never mapped -> ID
 *   inputonly X Y W H           mapped InputOnly top-level window -> ID
 *   resize ID W H | destroy ID  -> ok
 *   shape ID bounding|input X Y W H [X Y W H ...]   set that shape -> ok
 *   query ID                    {"width":..,"height":..,"boundingShaped":b,"saved":b,
 *                                "bounding":[[x,y,w,h],..],"input":[[x,y,w,h],..]}
 *                               (saved: the window carries the addon's saved-state property)
 *   root                        the root window's ID
 *   pixel X Y                   the root window's pixel there, 0xRRGGBB as a decimal number
 *   dpi N | dpi -               RESOURCE_MANAGER of the root set to "Xft.dpi: N", or put back
 *   apiversion PATH             the Node-API version a module at PATH declares
 *
 * Every answer comes after a round trip, so the server has applied the command by then.
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

static xcb_connection_t* conn;
static xcb_screen_t* screen;
static char* savedResources;
static int savedResourcesLength = -1; /* -1: not saved yet; 0 with NULL: there was none */

static int check(xcb_void_cookie_t cookie) {
  xcb_generic_error_t* error = xcb_request_check(conn, cookie);
  if (!error) return 1;
  printf("error: X error %d\n", error->error_code);
  free(error);
  return 0;
}

static void sync_server(void) { free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), NULL)); }

static xcb_window_t create(xcb_window_t parent, int x, int y, int w, int h, uint32_t rgb,
                           int inputOnly, int overrideRedirect) {
  xcb_window_t window = xcb_generate_id(conn);
  uint32_t mask = 0, values[2];
  int n = 0;
  if (!inputOnly) {
    mask |= XCB_CW_BACK_PIXEL;
    values[n++] = rgb;
  }
  if (overrideRedirect) {
    mask |= XCB_CW_OVERRIDE_REDIRECT;
    values[n++] = 1;
  }
  xcb_void_cookie_t cookie = xcb_create_window_checked(
      conn, inputOnly ? 0 : XCB_COPY_FROM_PARENT, window, parent, (int16_t)x, (int16_t)y,
      (uint16_t)w, (uint16_t)h, 0,
      inputOnly ? XCB_WINDOW_CLASS_INPUT_ONLY : XCB_WINDOW_CLASS_INPUT_OUTPUT,
      XCB_COPY_FROM_PARENT, mask, values);
  return check(cookie) ? window : XCB_NONE;
}

static int map(xcb_window_t window) { return check(xcb_map_window_checked(conn, window)); }

static xcb_atom_t atom(const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, (uint16_t)strlen(name), name), NULL);
  xcb_atom_t result = reply ? reply->atom : XCB_NONE;
  free(reply);
  return result;
}

static void print_rects(xcb_window_t window, xcb_shape_kind_t kind) {
  xcb_shape_get_rectangles_reply_t* reply =
      xcb_shape_get_rectangles_reply(conn, xcb_shape_get_rectangles(conn, window, kind), NULL);
  printf("[");
  if (reply) {
    xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(reply);
    int n = xcb_shape_get_rectangles_rectangles_length(reply);
    for (int i = 0; i < n; ++i)
      printf("%s[%d,%d,%d,%d]", i ? "," : "", r[i].x, r[i].y, r[i].width, r[i].height);
    free(reply);
  }
  printf("]");
}

static void query(xcb_window_t window) {
  xcb_get_geometry_reply_t* geometry =
      xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), NULL);
  xcb_shape_query_extents_reply_t* extents =
      xcb_shape_query_extents_reply(conn, xcb_shape_query_extents(conn, window), NULL);
  xcb_get_property_reply_t* saved = xcb_get_property_reply(
      conn, xcb_get_property(conn, 0, window, atom("_ZEPHRA_WINDOW_CORNERS_STATE"), XCB_ATOM_ANY, 0, 0),
      NULL);
  if (!geometry || !extents || !saved) {
    printf("error: no such window\n");
  } else {
    printf("{\"width\":%d,\"height\":%d,\"boundingShaped\":%s,\"saved\":%s,\"bounding\":",
           geometry->width, geometry->height, extents->bounding_shaped ? "true" : "false",
           saved->type != XCB_NONE ? "true" : "false");
    print_rects(window, XCB_SHAPE_SK_BOUNDING);
    printf(",\"input\":");
    print_rects(window, XCB_SHAPE_SK_INPUT);
    printf("}\n");
  }
  free(geometry);
  free(extents);
  free(saved);
}

static void pixel(int x, int y) {
  xcb_get_image_reply_t* image = xcb_get_image_reply(
      conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, (int16_t)x, (int16_t)y, 1, 1, ~0u),
      NULL);
  if (!image || xcb_get_image_data_length(image) < 4) {
    printf("error: no image\n");
  } else {
    uint32_t value;
    memcpy(&value, xcb_get_image_data(image), 4);
    printf("%u\n", value & 0xffffffu);
  }
  free(image);
}

static void dpi(const char* value) {
  if (savedResourcesLength < 0) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        conn,
        xcb_get_property(conn, 0, screen->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1u << 20),
        NULL);
    savedResourcesLength = reply && reply->type != XCB_NONE ? xcb_get_property_value_length(reply) : 0;
    if (reply && reply->type != XCB_NONE) {
      savedResources = malloc((size_t)savedResourcesLength + 1);
      memcpy(savedResources, xcb_get_property_value(reply), (size_t)savedResourcesLength);
    }
    free(reply);
  }
  xcb_void_cookie_t cookie;
  if (strcmp(value, "-") != 0) {
    char text[64];
    int n = snprintf(text, sizeof text, "Xft.dpi:\t%s\n", value);
    cookie = xcb_change_property_checked(conn, XCB_PROP_MODE_REPLACE, screen->root,
                                         XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8, (uint32_t)n, text);
  } else if (savedResources) {
    cookie = xcb_change_property_checked(conn, XCB_PROP_MODE_REPLACE, screen->root,
                                         XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                                         (uint32_t)savedResourcesLength, savedResources);
  } else {
    cookie = xcb_delete_property_checked(conn, screen->root, XCB_ATOM_RESOURCE_MANAGER);
  }
  if (check(cookie)) printf("ok\n");
}

static void apiversion(const char* path) {
  /* Lazy binding: the module's calls into Node stay unresolved, only this symbol is used. */
  void* module = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  int32_t (*get)(void) = module ? (int32_t(*)(void))dlsym(module, "node_api_module_get_api_version_v1") : NULL;
  if (!get)
    printf("error: %s\n", dlerror());
  else
    printf("%d\n", get());
}

static void set_shape(xcb_window_t window, const char* kindName, char* rest) {
  xcb_rectangle_t rects[64];
  int n = 0, x, y, w, h, used;
  while (n < 64 && sscanf(rest, "%d %d %d %d%n", &x, &y, &w, &h, &used) == 4) {
    rects[n++] = (xcb_rectangle_t){(int16_t)x, (int16_t)y, (uint16_t)w, (uint16_t)h};
    rest += used;
  }
  xcb_shape_kind_t kind = strcmp(kindName, "input") == 0 ? XCB_SHAPE_SK_INPUT : XCB_SHAPE_SK_BOUNDING;
  if (check(xcb_shape_rectangles_checked(conn, XCB_SHAPE_SO_SET, kind, XCB_CLIP_ORDERING_UNSORTED,
                                         window, 0, 0, (uint32_t)n, rects)))
    printf("ok\n");
}

static void print_window(xcb_window_t window) {
  if (window != XCB_NONE) printf("%u\n", window);
}

int main(void) {
  int screenNumber = 0;
  conn = xcb_connect(NULL, &screenNumber);
  if (xcb_connection_has_error(conn)) {
    fprintf(stderr, "testwin: cannot connect to the X server\n");
    return 1;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
  screen = it.data;
  setvbuf(stdout, NULL, _IOLBF, 0);
  printf("ready\n");

  char line[4096], word[32], kind[16];
  unsigned id, parent;
  int x, y, w, h, used;
  unsigned rgb;
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\n")] = '\0';
    char path[4000];
    if (sscanf(line, "window %d %d %d %d %x", &x, &y, &w, &h, &rgb) == 5) {
      xcb_window_t window = create(screen->root, x, y, w, h, rgb, 0, 1);
      if (window && map(window)) print_window(window);
    } else if (sscanf(line, "child %u %d %d %d %d %x", &parent, &x, &y, &w, &h, &rgb) == 6) {
      xcb_window_t window = create(parent, x, y, w, h, rgb, 0, 0);
      if (window && map(window)) print_window(window);
    } else if (sscanf(line, "client %d %d %d %d %x", &x, &y, &w, &h, &rgb) == 5) {
      xcb_window_t frame = create(screen->root, x, y, w + 8, h + 30, 0x404040, 0, 1);
      xcb_window_t client = frame ? create(frame, 4, 26, w, h, rgb, 0, 0) : XCB_NONE;
      if (client) {
        xcb_atom_t wmState = atom("WM_STATE");
        uint32_t normalState[2] = {1, XCB_NONE};
        if (check(xcb_change_property_checked(conn, XCB_PROP_MODE_REPLACE, client, wmState, wmState, 32,
                                              2, normalState)) &&
            map(client) && map(frame))
          printf("%u %u\n", frame, client);
      }
    } else if (sscanf(line, "unmapped %d %d %d %d", &x, &y, &w, &h) == 4) {
      print_window(create(screen->root, x, y, w, h, 0, 0, 1));
    } else if (sscanf(line, "inputonly %d %d %d %d", &x, &y, &w, &h) == 4) {
      xcb_window_t window = create(screen->root, x, y, w, h, 0, 1, 1);
      if (window && map(window)) print_window(window);
    } else if (sscanf(line, "resize %u %d %d", &id, &w, &h) == 3) {
      uint32_t size[2] = {(uint32_t)w, (uint32_t)h};
      if (check(xcb_configure_window_checked(conn, id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size)))
        printf("ok\n");
    } else if (sscanf(line, "destroy %u", &id) == 1) {
      if (check(xcb_destroy_window_checked(conn, id))) printf("ok\n");
    } else if (sscanf(line, "shape %u %15s %n", &id, kind, &used) == 2) {
      set_shape(id, kind, line + used);
    } else if (sscanf(line, "query %u", &id) == 1) {
      query(id);
    } else if (sscanf(line, "pixel %d %d", &x, &y) == 2) {
      pixel(x, y);
    } else if (sscanf(line, "dpi %31s", word) == 1) {
      dpi(word);
    } else if (strcmp(line, "root") == 0) {
      print_window(screen->root);
    } else if (sscanf(line, "apiversion %3999s", path) == 1) {
      apiversion(path);
    } else {
      printf("error: unknown command: %s\n", line);
    }
    sync_server();
  }
  if (savedResourcesLength >= 0) dpi("-");
  sync_server();
  xcb_disconnect(conn);
  return 0;
}
