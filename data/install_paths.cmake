# SPDX-License-Identifier: MIT
# Run by `cmake --install`: writes tolv.pc and the user unit for the prefix
# being installed to (which --prefix may change after configuring) and
# installs them. The user unit goes where the user manager looks for the
# prefix: <prefix>/lib/systemd/user for /usr and /usr/local, and
# <datadir>/systemd/user otherwise, which is searched for ~/.local
# ($XDG_DATA_HOME) and for each directory of $XDG_DATA_DIRS; any other
# prefix is linked in with `systemctl --user link`.
foreach(dir LIBDIR INCLUDEDIR BINDIR DATADIR)
  if(IS_ABSOLUTE "${TOLV_INSTALL_${dir}}")
    set(TOLV_FULL_${dir} "${TOLV_INSTALL_${dir}}")
  else()
    set(TOLV_FULL_${dir} "${CMAKE_INSTALL_PREFIX}/${TOLV_INSTALL_${dir}}")
  endif()
endforeach()

# tolv.pc names its directories from ${prefix}, so that `pkg-config
# --define-prefix` finds a moved tree.
set(TOLV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${TOLV_INSTALL_${dir}}")
    set(TOLV_PC_${dir} "${TOLV_INSTALL_${dir}}")
  else()
    set(TOLV_PC_${dir} "\${prefix}/${TOLV_INSTALL_${dir}}")
  endif()
endforeach()
configure_file("${TOLV_INSTALL_TEMPLATES}/tolv.pc.in" "${TOLV_INSTALL_OUT}/tolv.pc" @ONLY)
file(INSTALL DESTINATION "${TOLV_FULL_LIBDIR}/pkgconfig" TYPE FILE FILES "${TOLV_INSTALL_OUT}/tolv.pc")

set(TOLV_UNIT_BINDIR "${TOLV_FULL_BINDIR}")
set(TOLV_UNIT_DOCUMENTATION "man:tolv(1)")
configure_file("${TOLV_INSTALL_TEMPLATES}/tolv.service.in" "${TOLV_INSTALL_OUT}/tolv.service" @ONLY)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/user")
else()
  set(unitdir "${TOLV_FULL_DATADIR}/systemd/user")
endif()
file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES "${TOLV_INSTALL_OUT}/tolv.service")
