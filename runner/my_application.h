#pragma once

#include <gtk/gtk.h>

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

// The single-instance desktop application that hosts the user interface.
MyApplication* my_application_new();
