"""Writing a generated source the way the build's generators share."""
import os


def write_if_changed(path, text):
    """Writes `text` to `path` unless the file already holds it, so that an
    unchanged source keeps its time and nothing that includes it rebuilds."""
    try:
        with open(path, encoding="ascii") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path + ".tmp", "w", encoding="ascii") as f:
        f.write(text)
    os.replace(path + ".tmp", path)
