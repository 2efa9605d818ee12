"""The real program's X windows under the virtual display: found by title, asked to close the way
a window manager asks, and photographed."""
import os
import subprocess

from Xlib import X, Xatom, protocol


def window_title(d, w):
    for atom in (d.intern_atom("_NET_WM_NAME"), Xatom.WM_NAME):
        try:
            prop = w.get_full_property(atom, X.AnyPropertyType)
        except Exception:
            continue
        if prop and prop.value:
            v = prop.value
            return v.decode("utf-8", "replace") if isinstance(v, bytes) else str(v)
    return None


def find_window(d, title, viewable=True):
    def walk(w):
        try:
            children = w.query_tree().children
        except Exception:
            return None
        for c in children:
            try:
                if window_title(d, c) == title:
                    mapped = c.get_attributes().map_state == X.IsViewable
                    if mapped or not viewable:
                        return c
            except Exception:
                pass
            found = walk(c)
            if found is not None:
                return found
        return None
    return walk(d.screen().root)


def close_request(d, w):
    """What a window manager sends when the user clicks the close button."""
    wm_protocols = d.intern_atom("WM_PROTOCOLS")
    wm_delete = d.intern_atom("WM_DELETE_WINDOW")
    ev = protocol.event.ClientMessage(window=w, client_type=wm_protocols, data=(32, [wm_delete, X.CurrentTime, 0, 0, 0]))
    w.send_event(ev, event_mask=X.NoEventMask)
    d.flush()


def screenshot(out_dir, name, window=None):
    """The whole screen, or one window when given."""
    target = str(window.id) if window is not None else "root"
    subprocess.run(["import", "-window", target, os.path.join(out_dir, name)], check=False, timeout=60)
