; Volume boot record for a QUIB partition: the first sector of the 1 MiB area in front of the
; control sector (FSCI).
;
; Loaded to 0x7C00 by the master-boot-record code with the boot drive in DL. Reads the FSCI
; from the sector named by its own vbr_LBA_FSCI_position field (offset 462, 64-bit) with the
; INT 13h extended read, prints the format banner's first line (the bytes before the first
; CR) on the serial port COM1 and halts.
;
; The code stays inside bytes 0..445: the installer writes vbr_size_in_bytes,
; vbr_LBA_address and vbr_LBA_FSCI_position into bytes 446..469 and the signature into
; bytes 510..511.
;
; Assemble: nasm -f bin -I tests/boot/ -o vbr.bin vbr.asm

bits 16
org 0x7C00

LOADED        equ 0x7C00
FSCI_BUFFER   equ 0x8000
BANNER_MAX    equ 256                 ; filesystem_information field
COM1          equ 0x3F8

start:
    cli
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov sp, LOADED
    sti
    cld
    mov [boot_drive], dl
    call serial_init

    mov eax, [vbr_LBA_FSCI_position]  ; the packet takes the whole 64-bit sector index
    mov [dap_lba], eax
    mov eax, [vbr_LBA_FSCI_position + 4]
    mov [dap_lba + 4], eax

    mov ah, 0x42
    mov dl, [boot_drive]
    mov si, dap
    int 0x13
    jc .read_error

    mov si, FSCI_BUFFER               ; the banner's first line
    mov cx, BANNER_MAX
.line:
    lodsb
    cmp al, 13
    je .line_done
    test al, al
    jz .line_done
    call serial_putc
    loop .line
.line_done:
    mov si, line_end
    call serial_print
    jmp halt

.read_error:
    mov si, msg_read_error
    call serial_print

halt:
    cli
    hlt
    jmp halt

%include "serial.inc"

line_end:       db 13, 10, 0
msg_read_error: db "VBR: cannot read the control sector", 13, 10, 0

align 4
dap:                                  ; disk address packet for INT 13h AH=42h
    db 16, 0
    dw 1
    dw FSCI_BUFFER, 0                 ; to 0000:8000
dap_lba:
    dq 0

boot_drive: db 0

%if ($ - $$) > 446
%error "VBR code is larger than the 446-byte code area"
%endif
times 446 - ($ - $$) db 0

; Fields written by the installer.
vbr_size_in_bytes:     dq 0
vbr_LBA_address:       dq 0
vbr_LBA_FSCI_position: dq 0
not_used:              times 5 dq 0
vbr_signature:         dw 0x1818
