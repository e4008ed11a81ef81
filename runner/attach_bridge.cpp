/*
 * Serves the method channel that lets the user interface receive dragged files and read or fill
 * the clipboard. GTK drag signals on the view become "dragOver", "dragLeft" and "dropped" calls; a
 * short timer and a stored drop position tie together the separate signals of one drop. A
 * "clipboard" call starts a chain of GTK requests in which one heap record travels from callback
 * to callback until an answer frees it. The signals, the timer and the channel hold the bridge as
 * a raw pointer, so freeing it has to detach them first.
 */
#include "runner/attach_bridge.h"

#include <cstring>

// The view is borrowed and becomes null once it is destroyed, the channel is a reference released
// in attach_bridge_free, and a leave_timer of 0 means that no timer is pending.
struct _AttachBridge {
  FlMethodChannel* channel;
  GtkWidget* view;
  guint leave_timer;
  // Set by DragDropCb and read by DragDataCb, because the file names arrive in a later signal than
  // the drop itself.
  double drop_x;
  double drop_y;
};

namespace {

constexpr guint kLeaveDelayMs = 80;
constexpr char kUriList[] = "text/uri-list";
constexpr char kGnomeCopiedFiles[] = "x-special/gnome-copied-files";
constexpr char kPng[] = "image/png";

// What a "clipboard" call waits on while the clipboard answers.
struct ClipAsk {
  // A reference of its own, since the answer may come after MethodCb has returned; Answer gives it
  // back.
  FlMethodCall* call;
  GtkClipboard* clipboard;
  gboolean offers_uris;
  gboolean offers_text;
  gboolean offers_png;
  // Also set when PNG is offered, so a failed PNG read still has the picture step to fall back on.
  gboolean offers_image;
};

// The texts "copyFiles" offers until the clipboard lets them go.
struct FilesClip {
  gchar* gnome_copied_files;
  gchar* uri_list;
  gchar* plain_text;
};

enum FilesClipInfo : guint { kInfoGnome = 0, kInfoUris = 1, kInfoText = 2 };

// Local file names of `uris`; null when none converts.
FlValue* PathsOf(gchar** uris) {
  if (uris == nullptr) return nullptr;
  g_autoptr(FlValue) paths = fl_value_new_list();
  for (gchar** uri = uris; *uri != nullptr; uri++) {
    // Gives null for anything that is not a valid local file URI, so web addresses and the empty
    // line after a trailing line break are skipped rather than failing the whole list.
    g_autofree gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
    if (path == nullptr || *path == '\0') continue;
    fl_value_append_take(paths, fl_value_new_string(path));
  }
  // The extra reference outlives the automatic release of `paths`; an empty list becomes null so
  // that callers need one test only.
  return fl_value_get_length(paths) > 0 ? fl_value_ref(paths) : nullptr;
}

void Send(AttachBridge* bridge, const gchar* method, FlValue* args) {
  fl_method_channel_invoke_method(bridge->channel, method, args);
}

void RemoveLeaveTimer(AttachBridge* bridge) {
  if (bridge->leave_timer != 0) g_source_remove(bridge->leave_timer);
  bridge->leave_timer = 0;
}

gboolean TellLeft(gpointer user_data) {
  AttachBridge* bridge = static_cast<AttachBridge*>(user_data);
  // Returning G_SOURCE_REMOVE ends the source, so the id is forgotten first; otherwise
  // RemoveLeaveTimer would later try to remove a source that is gone.
  bridge->leave_timer = 0;
  Send(bridge, "dragLeft", nullptr);
  return G_SOURCE_REMOVE;
}

gboolean DragMotionCb(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer user_data) {
  AttachBridge* bridge = static_cast<AttachBridge*>(user_data);
  // GDK_NONE means that the drag offers no URI list; action 0 and FALSE tell GTK that this is no
  // drop zone for it.
  if (gtk_drag_dest_find_target(widget, context, nullptr) == GDK_NONE) {
    gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
    return FALSE;
  }
  // Motion after a leave means that the drag is still here, so the pending "dragLeft" is dropped.
  RemoveLeaveTimer(bridge);
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  g_autoptr(FlValue) args = fl_value_new_map();
  fl_value_set_string_take(args, "x", fl_value_new_float(x));
  fl_value_set_string_take(args, "y", fl_value_new_float(y));
  Send(bridge, "dragOver", args);
  return TRUE;
}

// GTK also signals a leave right before a drop; the drop removes this timer,
// so the user interface sees no "dragLeft" then.
void DragLeaveCb(GtkWidget*, GdkDragContext*, guint, gpointer user_data) {
  AttachBridge* bridge = static_cast<AttachBridge*>(user_data);
  // Restarting keeps at most one timer alive; the id of an older one would be lost when
  // overwritten.
  RemoveLeaveTimer(bridge);
  bridge->leave_timer = g_timeout_add(kLeaveDelayMs, TellLeft, bridge);
}

gboolean DragDropCb(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                    gpointer user_data) {
  AttachBridge* bridge = static_cast<AttachBridge*>(user_data);
  RemoveLeaveTimer(bridge);
  GdkAtom target = gtk_drag_dest_find_target(widget, context, nullptr);
  if (target == GDK_NONE) {
    // The leave timer was just removed, so this is the only notice that the drag is over.
    Send(bridge, "dragLeft", nullptr);
    return FALSE;
  }
  bridge->drop_x = x;
  bridge->drop_y = y;
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void DragDataCb(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                guint time, gpointer user_data) {
  AttachBridge* bridge = static_cast<AttachBridge*>(user_data);
  g_auto(GStrv) uris = data != nullptr ? gtk_selection_data_get_uris(data) : nullptr;
  g_autoptr(FlValue) paths = PathsOf(uris);
  if (paths != nullptr) {
    g_autoptr(FlValue) args = fl_value_new_map();
    fl_value_set_string_take(args, "x", fl_value_new_float(bridge->drop_x));
    fl_value_set_string_take(args, "y", fl_value_new_float(bridge->drop_y));
    fl_value_set_string(args, "paths", paths);
    Send(bridge, "dropped", args);
  } else {
    // Nothing usable was dropped, for example only web addresses; the interface still has to hear
    // that the drag ended.
    Send(bridge, "dragLeft", nullptr);
  }
  // Needed on both branches, as GTK leaves finishing to the receiver. FALSE says that the source
  // must not delete its files, because this is a copy.
  gtk_drag_finish(context, paths != nullptr, FALSE, time);
}

void ViewGoneCb(GtkWidget*, gpointer user_data) {
  // Keeps attach_bridge_free from disconnecting signals on a widget that no longer exists.
  static_cast<AttachBridge*>(user_data)->view = nullptr;
}

// Clipboard probe: the copied-files target first, then the chain of URI
// list, text, PNG and picture, each failure going on to the next offered.
enum class Step { kNone, kUris, kText, kPng, kImage };

// Ends the probe: `ask` is gone afterwards, so callers return without touching it. A null value
// stands for nothing usable found.
void Answer(ClipAsk* ask, FlValue* value) {
  fl_method_call_respond_success(ask->call, value, nullptr);
  g_object_unref(ask->call);
  g_free(ask);
}

void AnswerFiles(ClipAsk* ask, FlValue* paths) {
  g_autoptr(FlValue) result = fl_value_new_map();
  fl_value_set_string(result, "files", paths);
  Answer(ask, result);
}

void AnswerImage(ClipAsk* ask, const guint8* data, gsize length) {
  g_autoptr(FlValue) result = fl_value_new_map();
  fl_value_set_string_take(result, "image", fl_value_new_uint8_list(data, length));
  // Fixed, because both callers pass PNG bytes: PngCb as received, PixbufCb after encoding.
  fl_value_set_string_take(result, "ext", fl_value_new_string("png"));
  Answer(ask, result);
}

void UrisCb(GtkClipboard*, gchar** uris, gpointer user_data);
void TextCb(GtkClipboard*, const gchar* text, gpointer user_data);
void PngCb(GtkClipboard*, GtkSelectionData* data, gpointer user_data);
void PixbufCb(GtkClipboard*, GdkPixbuf* pixbuf, gpointer user_data);

// Tries the first offered step after `done`; with none left the answer is null.
void ContinueAfter(ClipAsk* ask, Step done) {
  // Each callback passes its own step, so the chain only moves forward and must end. With PNG and
  // picture offered but no URIs or text, kNone leads to PNG, and kPng leads to the picture. GTK
  // may call back before a request returns, so `ask` may already be freed and is not touched after
  // one.
  if (done < Step::kUris && ask->offers_uris) {
    gtk_clipboard_request_uris(ask->clipboard, UrisCb, ask);
  } else if (done < Step::kText && ask->offers_text) {
    gtk_clipboard_request_text(ask->clipboard, TextCb, ask);
  } else if (done < Step::kPng && ask->offers_png) {
    gtk_clipboard_request_contents(ask->clipboard, gdk_atom_intern_static_string(kPng), PngCb, ask);
  } else if (done < Step::kImage && ask->offers_image) {
    gtk_clipboard_request_image(ask->clipboard, PixbufCb, ask);
  } else {
    Answer(ask, nullptr);
  }
}

void UrisCb(GtkClipboard*, gchar** uris, gpointer user_data) {
  ClipAsk* ask = static_cast<ClipAsk*>(user_data);
  g_autoptr(FlValue) paths = PathsOf(uris);
  if (paths != nullptr) {
    AnswerFiles(ask, paths);
    return;
  }
  ContinueAfter(ask, Step::kUris);
}

bool HasPrefixIgnoringCase(const gchar* text, const gchar* prefix) {
  return g_ascii_strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// Text is never answered: a single link or picture address leads on to the
// picture steps, anything else ends the probe.
void TextCb(GtkClipboard*, const gchar* text, gpointer user_data) {
  ClipAsk* ask = static_cast<ClipAsk*>(user_data);
  if (text != nullptr && *text != '\0') {
    // g_strstrip edits in place, so it works on a copy. A lone "data:image/gif" with a line break
    // after it becomes one word and passes, while "hello", blanks alone or a blank inside the text
    // end the probe.
    g_autofree gchar* word = g_strstrip(g_strdup(text));
    if (*word == '\0' || strpbrk(word, " \t\r\n") != nullptr) {
      Answer(ask, nullptr);
      return;
    }
    if (!HasPrefixIgnoringCase(word, "http://") && !HasPrefixIgnoringCase(word, "https://") &&
        !HasPrefixIgnoringCase(word, "file://") && !HasPrefixIgnoringCase(word, "data:image/")) {
      Answer(ask, nullptr);
      return;
    }
  }
  ContinueAfter(ask, Step::kText);
}

void PngCb(GtkClipboard*, GtkSelectionData* data, gpointer user_data) {
  ClipAsk* ask = static_cast<ClipAsk*>(user_data);
  // GTK reports a failed request as a negative length, so missing data is given -1 to match.
  gint length = data != nullptr ? gtk_selection_data_get_length(data) : -1;
  if (length > 0) {
    AnswerImage(ask, gtk_selection_data_get_data(data), static_cast<gsize>(length));
    return;
  }
  ContinueAfter(ask, Step::kPng);
}

void PixbufCb(GtkClipboard*, GdkPixbuf* pixbuf, gpointer user_data) {
  ClipAsk* ask = static_cast<ClipAsk*>(user_data);
  if (pixbuf == nullptr) {
    ContinueAfter(ask, Step::kImage);
    return;
  }
  g_autofree gchar* png = nullptr;
  gsize length = 0;
  // A pixbuf holds bare pixels, so it is encoded here as the PNG that AnswerImage announces.
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &png, &length, "png", nullptr, nullptr) || length == 0) {
    Answer(ask, nullptr);
    return;
  }
  AnswerImage(ask, reinterpret_cast<const guint8*>(png), length);
}

void GnomeFilesCb(GtkClipboard*, GtkSelectionData* data, gpointer user_data) {
  ClipAsk* ask = static_cast<ClipAsk*>(user_data);
  gint length = data != nullptr ? gtk_selection_data_get_length(data) : -1;
  if (length > 0) {
    g_autofree gchar* text =
        g_strndup(reinterpret_cast<const gchar*>(gtk_selection_data_get_data(data)), length);
    // Text that starts with a zero byte splits into an empty vector, where `lines + 1` would point
    // past the end; hence the test of the first entry.
    g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
    // The first line is the operation ("copy" or "cut").
    g_autoptr(FlValue) paths = lines[0] != nullptr ? PathsOf(lines + 1) : nullptr;
    if (paths != nullptr) {
      AnswerFiles(ask, paths);
      return;
    }
  }
  ContinueAfter(ask, Step::kNone);
}

void TargetsCb(GtkClipboard* clipboard, GdkAtom* atoms, gint n_atoms, gpointer user_data) {
  ClipAsk* ask = static_cast<ClipAsk*>(user_data);
  if (atoms == nullptr) {
    Answer(ask, nullptr);
    return;
  }
  gboolean offers_gnome_files = FALSE;
  for (gint i = 0; i < n_atoms; i++) {
    g_autofree gchar* name = gdk_atom_name(atoms[i]);
    if (g_strcmp0(name, kUriList) == 0) ask->offers_uris = TRUE;
    if (g_strcmp0(name, kPng) == 0) ask->offers_png = TRUE;
    if (g_strcmp0(name, kGnomeCopiedFiles) == 0) offers_gnome_files = TRUE;
  }
  if (n_atoms > 0) {
    // GTK knows several text and picture targets, so these are asked for as groups; FALSE also
    // accepts picture formats that it can read but not write.
    ask->offers_text = gtk_targets_include_text(atoms, n_atoms);
    ask->offers_image = ask->offers_png || gtk_targets_include_image(atoms, n_atoms, FALSE);
  }
  // The other offers are stored before this request, since GnomeFilesCb needs them to go on.
  if (offers_gnome_files) {
    gtk_clipboard_request_contents(clipboard, gdk_atom_intern_static_string(kGnomeCopiedFiles),
                                   GnomeFilesCb, ask);
    return;
  }
  ContinueAfter(ask, Step::kNone);
}

void AskClipboard(FlMethodCall* call) {
  ClipAsk* ask = g_new0(ClipAsk, 1);
  ask->call = FL_METHOD_CALL(g_object_ref(call));
  ask->clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_targets(ask->clipboard, TargetsCb, ask);
}

// Decodes "bytes" in whatever format the installed loaders know and puts the picture, not the
// bytes, on the clipboard. FALSE, for a wrong argument or undecodable data, leaves the clipboard
// as it was.
gboolean CopyPicture(FlValue* args) {
  if (args == nullptr || fl_value_get_type(args) != FL_VALUE_TYPE_MAP) return FALSE;
  FlValue* bytes = fl_value_lookup_string(args, "bytes");
  if (bytes == nullptr || fl_value_get_type(bytes) != FL_VALUE_TYPE_UINT8_LIST ||
      fl_value_get_length(bytes) == 0) {
    return FALSE;
  }
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
  // The loader is closed in every case; a loader left open complains when freed.
  gboolean written = gdk_pixbuf_loader_write(loader, fl_value_get_uint8_list(bytes),
                                             fl_value_get_length(bytes), nullptr);
  gboolean closed = gdk_pixbuf_loader_close(loader, nullptr);
  // The loader owns the pixbuf, so it is not released here; the clipboard takes its own reference
  // before `loader` goes away.
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf == nullptr) return FALSE;
  gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
  return TRUE;
}

// Runs whenever the content is asked for, not when it is copied, so the stored texts must live
// until FilesClipClear.
void FilesClipGet(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user_data) {
  FilesClip* clip = static_cast<FilesClip*>(user_data);
  switch (info) {
    case kInfoGnome:
    case kInfoUris: {
      const gchar* text = info == kInfoGnome ? clip->gnome_copied_files : clip->uri_list;
      // 8 is the unit size in bits, and the length leaves out the closing zero byte.
      gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                             reinterpret_cast<const guchar*>(text),
                             static_cast<gint>(strlen(text)));
      break;
    }
    default:
      gtk_selection_data_set_text(data, clip->plain_text, -1);
      break;
  }
}

void FilesClipFree(FilesClip* clip) {
  g_free(clip->gnome_copied_files);
  g_free(clip->uri_list);
  g_free(clip->plain_text);
  g_free(clip);
}

void FilesClipClear(GtkClipboard*, gpointer user_data) {
  FilesClipFree(static_cast<FilesClip*>(user_data));
}

// Builds three texts in one pass. For "/tmp/a" and "/tmp/b c" they are "copy" with one URI on each
// further line, the URIs each closed by a carriage return and line feed, and the plain paths with
// a line feed between them; the blank becomes %20 in the URIs only.
gboolean CopyFiles(FlValue* args) {
  if (args == nullptr || fl_value_get_type(args) != FL_VALUE_TYPE_MAP) return FALSE;
  FlValue* paths = fl_value_lookup_string(args, "paths");
  if (paths == nullptr || fl_value_get_type(paths) != FL_VALUE_TYPE_LIST) return FALSE;

  g_autoptr(GString) gnome = g_string_new("copy");
  g_autoptr(GString) uris = g_string_new("");
  g_autoptr(GString) plain = g_string_new("");
  for (size_t i = 0; i < fl_value_get_length(paths); i++) {
    FlValue* element = fl_value_get_list_value(paths, i);
    if (fl_value_get_type(element) != FL_VALUE_TYPE_STRING) continue;
    const gchar* path = fl_value_get_string(element);
    // Fails for a path that is not absolute. Such entries, like those that are no string, are left
    // out, so TRUE means that at least one file was copied, not that all were.
    g_autofree gchar* uri = g_filename_to_uri(path, nullptr, nullptr);
    if (uri == nullptr) continue;
    g_string_append_printf(gnome, "\n%s", uri);
    g_string_append_printf(uris, "%s\r\n", uri);
    if (plain->len > 0) g_string_append_c(plain, '\n');
    g_string_append(plain, path);
  }
  // Tests `uris` because `gnome` is never empty. Returning here keeps the present clipboard
  // content.
  if (uris->len == 0) return FALSE;

  static const GtkTargetEntry kTargets[] = {
      {const_cast<gchar*>(kGnomeCopiedFiles), 0, kInfoGnome},
      {const_cast<gchar*>(kUriList), 0, kInfoUris},
      {const_cast<gchar*>("UTF8_STRING"), 0, kInfoText},
      {const_cast<gchar*>("text/plain;charset=utf-8"), 0, kInfoText},
      {const_cast<gchar*>("STRING"), 0, kInfoText},
      {const_cast<gchar*>("TEXT"), 0, kInfoText},
  };
  FilesClip* clip = g_new0(FilesClip, 1);
  clip->gnome_copied_files = g_strdup(gnome->str);
  clip->uri_list = g_strdup(uris->str);
  clip->plain_text = g_strdup(plain->str);
  // On success GTK holds `clip` until FilesClipClear frees it; on failure it calls neither
  // callback, so the record is freed here.
  if (!gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), kTargets,
                                   G_N_ELEMENTS(kTargets), FilesClipGet, FilesClipClear, clip)) {
    FilesClipFree(clip);
    return FALSE;
  }
  return TRUE;
}

void RespondBool(FlMethodCall* call, gboolean value) {
  g_autoptr(FlValue) result = fl_value_new_bool(value);
  fl_method_call_respond_success(call, result, nullptr);
}

void MethodCb(FlMethodChannel*, FlMethodCall* call, gpointer) {
  const gchar* name = fl_method_call_get_name(call);
  FlValue* args = fl_method_call_get_args(call);
  // Answered by the clipboard callbacks, perhaps after this returns; the other calls are answered
  // before it returns.
  if (g_strcmp0(name, "clipboard") == 0) {
    AskClipboard(call);
  } else if (g_strcmp0(name, "copyPicture") == 0) {
    RespondBool(call, CopyPicture(args));
  } else if (g_strcmp0(name, "copyFiles") == 0) {
    RespondBool(call, CopyFiles(args));
  } else {
    fl_method_call_respond_not_implemented(call, nullptr);
  }
}

}  // namespace

AttachBridge* attach_bridge_new(FlBinaryMessenger* messenger, FlView* view) {
  AttachBridge* bridge = g_new0(AttachBridge, 1);
  g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
  bridge->channel = fl_method_channel_new(messenger, "quorlet/attach", FL_METHOD_CODEC(codec));
  bridge->view = GTK_WIDGET(view);
  // No destroy function is given, so the channel does not own the bridge and attach_bridge_free
  // must remove the handler.
  fl_method_channel_set_method_call_handler(bridge->channel, MethodCb, bridge, nullptr);

  static const GtkTargetEntry kDropTargets[] = {{const_cast<gchar*>(kUriList), 0, 0}};
  // Defaults of 0 make GTK do nothing by itself: the callbacks have to give the status on each
  // motion, ask for the data and finish the drag.
  gtk_drag_dest_set(bridge->view, static_cast<GtkDestDefaults>(0), kDropTargets, 1,
                    GDK_ACTION_COPY);
  g_signal_connect(bridge->view, "drag-motion", G_CALLBACK(DragMotionCb), bridge);
  g_signal_connect(bridge->view, "drag-leave", G_CALLBACK(DragLeaveCb), bridge);
  g_signal_connect(bridge->view, "drag-drop", G_CALLBACK(DragDropCb), bridge);
  g_signal_connect(bridge->view, "drag-data-received", G_CALLBACK(DragDataCb), bridge);
  g_signal_connect(bridge->view, "destroy", G_CALLBACK(ViewGoneCb), bridge);
  return bridge;
}

// Detaches what holds the raw pointer before releasing it. A clipboard probe still under way is
// not affected, as ClipAsk has no pointer to the bridge.
void attach_bridge_free(AttachBridge* bridge) {
  if (bridge == nullptr) return;
  RemoveLeaveTimer(bridge);
  if (bridge->view != nullptr) g_signal_handlers_disconnect_by_data(bridge->view, bridge);
  fl_method_channel_set_method_call_handler(bridge->channel, nullptr, nullptr, nullptr);
  g_object_unref(bridge->channel);
  g_free(bridge);
}
