# Started by the client stand-in in the slot directory in place of tovrel:
# prepares the slot the way a scenario asks, then becomes tovrel (same pid).
#   E2E_IMAGE_MTIME  seconds since the epoch given to vm_image.vdi (fixes the
#                    checkpoint offset, which tovrel seeds from that time)
#   E2E_BEFORE_START a shell snippet run in the slot first
#   E2E_EXEC_WRAPPER a command (words) that runs tovrel, such as one that
#                    takes capabilities away
if [ -n "${E2E_IMAGE_MTIME:-}" ] && [ -f vm_image.vdi ]; then
    touch -d "@$E2E_IMAGE_MTIME" vm_image.vdi
fi
if [ -n "${E2E_BEFORE_START:-}" ]; then
    eval "$E2E_BEFORE_START"
fi
# shellcheck disable=SC2086
exec ${E2E_EXEC_WRAPPER:-} "${E2E_TOVREL:?}" "$@"
