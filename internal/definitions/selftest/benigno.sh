#!/bin/sh
# saludo de prueba
echo hola
