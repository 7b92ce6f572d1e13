"""The build backend of pyproject.toml: a wheel of kov made by the project's own CMake build.

The wheel holds everything inside the package, so that it works wherever pip puts it (a venv, a
user's site folder) with relative run paths alone:

    kov/                 __init__.py, the stubs, py.typed and the compiled core _kov.*.so
    kov/lib/             the stand-in host libraries the core and the plug-ins link against
    kov/plugins/         the plug-ins, found by the core beside itself

A build tree that holds kov already is installed as it is, never built again (the config
setting build-dir, or KOV_WHEEL_BUILD_DIR); without one, the project is configured and built
afresh in a temporary folder. Either way nothing is written into the source or the build tree.
Debian's wheel writes the archive; pip runs this with --no-build-isolation, off the network."""
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import tomllib

SOURCE = pathlib.Path(__file__).resolve().parents[2]


class BuildError(RuntimeError):
    pass


def project():
    """pyproject.toml's [project], with the version CMake's project() gives."""
    meta = tomllib.loads((SOURCE / "pyproject.toml").read_text())["project"]
    for line in (SOURCE / "CMakeLists.txt").read_text().splitlines():
        if line.startswith("project(") and " VERSION " in line:
            meta["version"] = line.split(" VERSION ")[1].split()[0]
            return meta
    raise BuildError(f"{SOURCE / 'CMakeLists.txt'}: no project(... VERSION ...) to version "
                     "the wheel by")


def tag():
    """This interpreter's wheel tag: the core is built for it alone."""
    version = f"{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"cp{version}-cp{version}{sys.abiflags}-{platform}"


def metadata(meta):
    lines = ["Metadata-Version: 2.1", f"Name: {meta['name']}", f"Version: {meta['version']}",
             f"Summary: {meta.get('description', '')}"]
    if "requires-python" in meta:
        lines.append(f"Requires-Python: {meta['requires-python']}")
    lines += [f"Requires-Dist: {d}" for d in meta.get("dependencies", [])]
    if "license" in meta and "text" in meta["license"]:
        lines.append(f"License: {meta['license']['text']}")
    return "\n".join(lines) + "\n"


def wheel_info():
    return ("Wheel-Version: 1.0\nGenerator: kov_backend\nRoot-Is-Purelib: false\n"
            f"Tag: {tag()}\n")


def dist_info_name(meta):
    return f"{meta['name']}-{meta['version']}.dist-info"


def given_build_dir(config_settings):
    given = (config_settings or {}).get("build-dir") or os.environ.get("KOV_WHEEL_BUILD_DIR")
    return pathlib.Path(given).resolve() if given else None


def cache_value(build, name):
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise BuildError(f"{build / 'CMakeCache.txt'}: no {name}")


def checked_build(build):
    """The build tree given, checked to hold a kov for this Python."""
    if not (build / "CMakeCache.txt").is_file():
        raise BuildError(f"build-dir {build}: not a CMake build tree (no CMakeCache.txt)")
    core = build / "python" / "kov" / ("_kov" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not core.is_file():
        raise BuildError(f"build-dir {build}: holds no {core.relative_to(build)}, the core for "
                         f"this Python ({sys.executable}); build it first (cmake --build "
                         f"{build}), or give no build-dir to build afresh")
    home = pathlib.Path(cache_value(build, "CMAKE_HOME_DIRECTORY")).resolve()
    if home != SOURCE:
        raise BuildError(f"build-dir {build}: is a build of {home}, not of {SOURCE}, whose "
                         f"version the wheel would carry")
    for name in ("CMAKE_INSTALL_LIBDIR", "KOV_PYTHON_DIR"):
        # An absolute folder is installed to as it is, outside the wheel's staging folder.
        if pathlib.PurePath(cache_value(build, name)).is_absolute():
            raise BuildError(f"build-dir {build}: its {name} {cache_value(build, name)} is an "
                             f"absolute path, which cmake --install would write into, outside "
                             f"the wheel; a wheel is made of a build of relative install folders")
    return build


def run(command, **options):
    r = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       **options)
    if r.returncode != 0:
        raise BuildError(f"`{' '.join(map(str, command))}` exited {r.returncode}:\n{r.stdout}")


def fresh_build(where):
    """The project configured and built in `where`, for this Python, without its tests."""
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    run(["cmake", "-S", str(SOURCE), "-B", str(where), *generator, "-DCMAKE_BUILD_TYPE=Release",
         "-DKOV_TESTS=OFF", "-DKOV_BENCH=OFF", f"-DPython3_EXECUTABLE={sys.executable}"])
    run(["cmake", "--build", str(where), "--parallel", str(os.cpu_count() or 1)])
    return checked_build(where)


def install(build, prefix):
    """cmake --install into `prefix`; the install manifest it leaves in the build tree is put
    back as it was, its time too, so that the tree is as it was given."""
    manifest = build / "install_manifest.txt"
    before = (manifest.read_bytes(), manifest.stat()) if manifest.exists() else None
    try:
        run(["cmake", "--install", str(build), "--prefix", str(prefix)])
    finally:
        if before is None:
            manifest.unlink(missing_ok=True)
        else:
            manifest.write_bytes(before[0])
            os.utime(manifest, ns=(before[1].st_atime_ns, before[1].st_mtime_ns))


def package_files(build, prefix):
    """(file, its name in the wheel) of the installed package, libraries and plug-ins."""
    libdir = prefix / cache_value(build, "CMAKE_INSTALL_LIBDIR")
    package = prefix / cache_value(build, "KOV_PYTHON_DIR") / "kov"
    files = [(f, f"kov/{f.name}") for f in sorted(package.iterdir()) if f.is_file()]
    files += [(f, f"kov/lib/{f.name}") for f in sorted(libdir.glob("lib*.so*"))]
    files += [(f, f"kov/plugins/{f.name}") for f in sorted((libdir / "kov_plugins").glob("*.so"))]
    if not any(name.startswith("kov/plugins/") for _, name in files):
        raise BuildError(f"{build}: installs no plug-ins into {libdir / 'kov_plugins'}")
    return files


def write_wheel(wheel_directory, meta, files):
    from wheel.wheelfile import WheelFile

    name = f"{meta['name']}-{meta['version']}-{tag()}.whl"
    info = dist_info_name(meta)
    with WheelFile(os.path.join(wheel_directory, name), "w") as wheel:
        for path, arcname in files:
            wheel.write(str(path), arcname)
        wheel.writestr(f"{info}/METADATA", metadata(meta))
        wheel.writestr(f"{info}/WHEEL", wheel_info())
    return name


# ---- The hooks pip calls ----------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    meta = project()
    info = pathlib.Path(metadata_directory) / dist_info_name(meta)
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text(metadata(meta))
    (info / "WHEEL").write_text(wheel_info())
    return info.name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    meta = project()
    given = given_build_dir(config_settings)
    with tempfile.TemporaryDirectory(prefix="kov-wheel-") as tmp:
        tmp = pathlib.Path(tmp)
        build = checked_build(given) if given else fresh_build(tmp / "build")
        install(build, tmp / "staging")
        return write_wheel(wheel_directory, meta, package_files(build, tmp / "staging"))
